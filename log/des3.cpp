// The log's DES-EDE3 schedule over the platform's one-block cipher.
#include "log/des3.h"

#include "platform/des3.h"

namespace {

// Created at first use and never destroyed: a line logged while the
// process exits on another thread still finds it.
platform::Des3Block& schedule()
{
    static platform::Des3Block* block = new platform::Des3Block;
    return *block;
}

}  // namespace

bool des3_load_keys(const LogFileKeys& keys)
{
    return schedule().load_keys(keys.key1, keys.key2, keys.key3);
}

void des3_encrypt_block(const std::uint8_t in[8], std::uint8_t out[8])
{
    schedule().encrypt_block(in, out);
}
