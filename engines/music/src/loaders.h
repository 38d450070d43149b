// The engine's table for the model store: each kind's loader and each cache's
// builder, taken from the network that owns them. The host (and any test that
// runs the real networks) creates its store with it.
#pragma once

#include "store.h"

StoreTable engine_store_table();
