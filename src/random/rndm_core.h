#pragma once

// Former name of random/isa.h, kept until the front ends include that.
#include "random/isa.h"
