#include "library/Operations.h"
