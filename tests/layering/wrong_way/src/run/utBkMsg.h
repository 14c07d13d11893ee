// A run-layer header that may include the core layer below it.
#pragma once
#include "src/core/job_state.h"
