// One-block DES-EDE3 encryption (three independent keys, ECB, no padding).
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

class Des3Block {
public:
    Des3Block();
    ~Des3Block();
    Des3Block(const Des3Block&) = delete;
    Des3Block& operator=(const Des3Block&) = delete;

    // Builds the schedule for out = E(k3, D(k2, E(k1, in))). False on failure.
    bool load_keys(const std::uint8_t key1[8], const std::uint8_t key2[8], const std::uint8_t key3[8]);

    // Encrypts one block; in and out may be the same buffer. False when the
    // cipher fails (also without loaded keys); out is then not to be used.
    [[nodiscard]] bool encrypt_block(const std::uint8_t in[8], std::uint8_t out[8]);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
