// A file of the core layer that reaches up into the run layer: the check must refuse it.
#pragma once
#include "src/run/utBkMsg.h"
