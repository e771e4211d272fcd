/*
 * Finds http and https links in plain text, and opens links or copies text through the desktop.
 * find_links returns (offset, length) pairs into the text it was given. open_link accepts only
 * well-formed http or https URLs that name a host.
 */
#include "ruvo_ui/links.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include "qt_convert.h"

namespace ruvo_ui {
namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool starts_link(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  return rest.starts_with("https://") || rest.starts_with("http://");
}

}  // namespace

std::vector<std::pair<size_t, size_t>> find_links(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  // Each match moves `at` forward at least four bytes, so the search always advances and stops at
  // npos.
  for (size_t at = text.find("http"); at != std::string_view::npos; at = text.find("http", at)) {
    // Only where a word starts: "xhttps://" is not a link.
    const bool word_start = at == 0 || is_space(text[at - 1]) || text[at - 1] == '(' || text[at - 1] == '<' ||
                            text[at - 1] == '"' || text[at - 1] == '\'';
    if (!word_start || !starts_link(text, at)) {
      at += 4;
      continue;
    }
    size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    while (end > at && std::string_view(".,;:!?)]}>\"'").find(text[end - 1]) != std::string_view::npos) --end;
    const size_t scheme = text.substr(at).starts_with("https://") ? 8 : 7;
    if (end > at + scheme) out.emplace_back(at, end - at);  // more than the scheme alone
    // Searching resumes past the link, or past the scheme when the link was too short, so a link
    // is never matched twice.
    at = std::max(end, at + scheme);
  }
  return out;
}

bool open_link(std::string_view url) {
  const QUrl u(qt::str(url), QUrl::StrictMode);
  // StrictMode rejects malformed input instead of repairing it, and an http URL without a host is
  // refused before reaching the desktop.
  if (!u.isValid() || (u.scheme() != "https" && u.scheme() != "http") || u.host().isEmpty()) return false;
  return QDesktopServices::openUrl(u);
}

bool copy_text(std::string_view text) {
  // Without a QGuiApplication there is no clipboard, and the call returns false.
  QClipboard* clipboard = qGuiApp ? QGuiApplication::clipboard() : nullptr;
  if (!clipboard) return false;
  clipboard->setText(qt::str(text));
  return true;
}

}  // namespace ruvo_ui
