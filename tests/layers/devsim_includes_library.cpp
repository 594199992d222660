#include "library/Session.h"
