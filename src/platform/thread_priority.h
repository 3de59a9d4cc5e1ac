#pragma once

// Scheduling priority of the calling thread, in the levels SetThreadPriority knows. Background
// work that must never delay an interactive thread (the analytics manager and its upload workers)
// lowers itself once when it starts; the caller that reports events keeps the process's level.
//
// On this host a level is a nice value relative to the process's own (the main thread's): one
// step of Windows' scale is not one nice step, so the levels below map to nice offsets that give
// the scheduler a comparable share (below normal about a third of a normal thread's weight,
// lowest about a tenth).

namespace platform {

enum class ThreadPriority {
  kNormal,       // the process's level
  kBelowNormal,  // nice + 5
  kLowest,       // nice + 10
};

// Applies `priority` to the calling thread only. Returns false and leaves the thread's priority
// as it was when the system refuses (a thread may always lower itself, but raising it again can
// need a privilege the process lacks); callers treat that as advice not taken, never as an error.
bool SetCurrentThreadPriority(ThreadPriority priority);

// The calling thread's level as a nice offset from the process's (0 for kNormal, 5, 10, or
// whatever else was set by other means).
int CurrentThreadNiceOffset();

}  // namespace platform
