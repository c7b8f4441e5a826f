// The one admitted source checkpoint: the Hugging Face repository Qwen/Qwen3.6-27B at one
// pinned commit. The coverage policy, the checkpoint configuration pin, the campaign
// preflight and the source proof all compare against these two constants.
#pragma once

#include <string_view>

#ifndef QUARVEL_QWEN36_27B_REVISION
#error "QUARVEL_QWEN36_27B_REVISION is set by the build"
#endif

namespace quarvel {

// The commit of Qwen/Qwen3.6-27B that the conversion admits (40 lowercase hex digits),
// fixed at build time by the CMake cache string of the same name.
inline constexpr std::string_view kQwen36PinnedRevision = QUARVEL_QWEN36_27B_REVISION;
static_assert(kQwen36PinnedRevision.size() == 40, "the pinned revision is a 40-digit commit id");

// The Hugging Face repository the pin names.
inline constexpr std::string_view kQwen36PinnedRepository = "Qwen/Qwen3.6-27B";

}  // namespace quarvel
