#pragma once
#include "store/postgresql/engine.h"
#include "net/listener.h"
