// The VAE's graph cache as its loaders see it: the modules' free functions
// drop the cached graph before the weights go.
#pragma once

#include "ggml-backend.h"
#include "vae.h"

// Frees the cached graph's context and resets the scheduler (when set); the
// cache is then empty.
void vae_free_graph(VAEGraphCache& g, ggml_backend_sched_t sched);
