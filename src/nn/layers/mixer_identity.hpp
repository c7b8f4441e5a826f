// The identity of one mixer (a DeltaNet or full-attention layer). It holds nothing: its
// address names the mixer, and every cache made for the mixer keeps a counted reference, so
// a cache is accepted only by the mixer that made it, whatever their geometries.
#pragma once

#include <memory>

namespace quarvel {

struct MixerIdentity {
  // Keeps the object from being empty-base or zero-sized anywhere it is placed.
  char unused = 0;
};

using MixerIdentityRef = std::shared_ptr<const MixerIdentity>;

}  // namespace quarvel
