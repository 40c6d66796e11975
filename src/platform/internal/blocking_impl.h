// run_blocking_for: to be written with the blocking pool.
#pragma once
