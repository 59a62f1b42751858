/*
 * Forwards script-to-address and script-to-asm requests to the functions of the bitcoin namespace,
 * with no state or checks of its own.
 */
#include "util/script.h"

namespace quarvex::util {

std::optional<std::string> ScriptToAddr::to_address_str(bitcoin::ByteView script,
                                                         bitcoin::Network network) {
  return bitcoin::script_to_address(script, network);
}

std::string ScriptToAsm::to_asm(bitcoin::ByteView script) { return bitcoin::to_asm(script); }

}  // namespace quarvex::util
