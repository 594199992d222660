#include "include/ZelNetClient.h"
