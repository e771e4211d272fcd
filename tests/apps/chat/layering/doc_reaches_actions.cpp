// Must not compile: the document layer lies below the actions.
#include "actions/dispatch.h"
