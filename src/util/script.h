// Script helpers shared by the index, the mempool and the front ends: the
// address text of an output script and the script's asm text.
#pragma once

#include <optional>
#include <string>

#include "bitcoin/address.h"
#include "bitcoin/hash.h"
#include "bitcoin/network.h"
#include "bitcoin/script.h"

namespace quarvex::util {

struct ScriptToAddr {
  // The address of the output script on the network (Base58Check for
  // P2PKH and P2SH, Bech32/Bech32m for witness programs), or nothing for
  // any other script. Never fails.
  static std::optional<std::string> to_address_str(bitcoin::ByteView script,
                                                    bitcoin::Network network);
};

struct ScriptToAsm {
  // The asm text of the script (see bitcoin::to_asm). Never fails.
  static std::string to_asm(bitcoin::ByteView script);
};

}  // namespace quarvex::util
