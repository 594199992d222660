#include "platform/Socket.h"
#include "transport/Frame.h"
