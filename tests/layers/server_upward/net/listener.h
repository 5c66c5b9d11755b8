#pragma once
#include "api/routes.h"
