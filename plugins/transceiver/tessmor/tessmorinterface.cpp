#include "tessmorinterface.h"
