// What the fence agent is asked to do: its options as the fencer gives them
// (key=value lines on standard input) or as a person does (flags), and the
// checks made on them before anything is connected. Pure: no I/O. Each job
// has a header of its own: the table (option_table.h), the line syntax
// (option_lines.h) and the value checks (option_checks.h).
#pragma once

#include "agent/option_checks.h"
#include "agent/option_lines.h"
#include "agent/option_table.h"
