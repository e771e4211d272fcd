// Must not compile: the call machinery lies below the shell.
#include "app/chat_state.h"
