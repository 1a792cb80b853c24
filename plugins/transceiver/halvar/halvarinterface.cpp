#include "halvarinterface.h"
