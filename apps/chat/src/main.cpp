// Start-up: install the blob store, then hand the program to the toolkit.

#include <memory>

#include "app/launch_description.h"
#include "mirvane/blobstore.h"
#include "mirvane/fs_blobstore.h"

int main(int argc, char** argv) {
  mirvane::blobstore::set_store(mirvane::blobstore::FsBlobStore::open_default());
  return ruvo_ui::launch::run_or_exit(chat::launch_description(), argc, argv);
}
