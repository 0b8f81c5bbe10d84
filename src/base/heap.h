// Handing the heap's free pages back to the system, for the moments after much was freed.
#pragma once

namespace corvane::base {

// Gives the free pages of every malloc arena back to the system (glibc's malloc_trim). What a
// viewer, a relink or a peer connection freed otherwise stays resident in the arena whose thread
// freed it. Walks every arena under its lock: for the end of a session, never a hot path.
void TrimHeap();

}  // namespace corvane::base
