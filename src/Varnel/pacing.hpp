// Pacing of long native loops, for single sessions and batches alike.
#pragma once

#include "../frame/call.hpp"

namespace varnel {

// Lets other threads have the interpreter lock now and then, as the
// interpreter does while it runs Python code (the stock randint): long
// native loops call this often, and once a little more than the switch
// interval (sys.getswitchinterval()) has passed since the last time, it
// gives the lock up for a moment. Not more often: a thread waiting for the
// lock asks for it only after a whole switch interval in which nobody took
// it, and gets it at the next release after asking. The time is kept across
// calls, since a batch of short sessions may take less than that. Not
// noexcept: taking the lock back may end the thread (see frame/ref.hpp).
void let_other_threads_run_now_and_then();

}  // namespace varnel
