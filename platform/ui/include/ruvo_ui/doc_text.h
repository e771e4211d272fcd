#pragma once
// Writing a text field's content into a document text without rewriting all of it.

#include <string_view>

#include "base/result.h"
#include "crdt/document.h"

namespace ruvo_ui::doc {

// Makes the text object read `content` by splicing only the part that differs: the common
// prefix and suffix stay as they are, so concurrent edits elsewhere in the text survive
// and the change stays small. Returns whether anything changed.
base::Result<bool> splice_text_diffed(crdt::Transaction& tx, crdt::ObjId text, std::string_view content);

}  // namespace ruvo_ui::doc
