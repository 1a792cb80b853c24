#include "pimbrelinterface.h"
