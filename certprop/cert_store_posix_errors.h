// The Windows error codes that the Linux store leaves as its last error.
#pragma once

#include <cstdint>

namespace store {

constexpr std::uint32_t kErrorPathNotFound = 3;          // ERROR_PATH_NOT_FOUND
constexpr std::uint32_t kErrorAccessDenied = 5;          // ERROR_ACCESS_DENIED
constexpr std::uint32_t kErrorInvalidHandle = 6;         // ERROR_INVALID_HANDLE: a closed store
constexpr std::uint32_t kErrorNotEnoughMemory = 8;       // ERROR_NOT_ENOUGH_MEMORY
constexpr std::uint32_t kErrorWriteFault = 29;           // ERROR_WRITE_FAULT
constexpr std::uint32_t kErrorLockViolation = 33;        // ERROR_LOCK_VIOLATION: held by another process
constexpr std::uint32_t kErrorInvalidParameter = 87;     // ERROR_INVALID_PARAMETER
constexpr std::uint32_t kErrorDiskFull = 112;            // ERROR_DISK_FULL
constexpr std::uint32_t kErrorMoreData = 234;            // ERROR_MORE_DATA: the link exceeds the limit
constexpr std::uint32_t kCryptENotFound = 0x80092004;    // CRYPT_E_NOT_FOUND
constexpr std::uint32_t kCryptEExists = 0x80092005;      // CRYPT_E_EXISTS: a file not of the store at the name
constexpr std::uint32_t kCryptEAsn1Eod = 0x80093102;     // CRYPT_E_ASN1_EOD: no bytes
constexpr std::uint32_t kCryptEAsn1Badtag = 0x8009310B;  // CRYPT_E_ASN1_BADTAG: not a certificate

}  // namespace store
