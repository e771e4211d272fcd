// Start-up: install the blob store, then hand the program to the toolkit.

#include <memory>

#include "app/launch_description.h"
#include "mirvane/blobstore.h"
#include "mirvane/fs_blobstore.h"

int main(int argc, char** argv) {
  using mirvane::blobstore::FsBlobStore;
  mirvane::blobstore::set_store(
      std::make_shared<FsBlobStore>(FsBlobStore::default_root(), 33'554'432, 268'435'456, 8'192, 16'384));
  return ruvo_ui::launch::run_or_exit(chat::launch_description(), argc, argv);
}
