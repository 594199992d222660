#include "transport/Frame.h"
