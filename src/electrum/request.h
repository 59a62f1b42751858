// Request handling's texts for the log: Connection::handle_value (the
// shape checks, the dispatch, the reply and the request's event) is
// defined in request.cpp with them.
#pragma once

#include <string>

#include "errors.h"

namespace quarvex::electrum {

// The error with its causes ("Error: ..." then "Caused by: ..." lines), as
// the log shows it, without a final newline.
std::string chain_text(const Error& e);

}  // namespace quarvex::electrum
