// Owners of the provider's and the store's handles: each releases its
// handle with the call that belongs to it, on every path.
#pragma once

#include <cstdint>
#include <utility>

#include "certprop/cert_store.h"
#include "certprop/csp.h"

namespace certprop {

// Move-only, since declaring the move operations removes the copies: two owners of one handle
// would release it twice. Handle{} stands for "nothing held" and is not passed to Release.
template <typename Handle, void (*Release)(Handle)>
class Owner {
public:
    explicit Owner(Handle handle = Handle{}) : handle_(handle) {}
    Owner(Owner&& other) noexcept : handle_(other.release()) {}
    Owner& operator=(Owner&& other) noexcept
    {
        // Moving an owner onto itself keeps the handle: release() empties it first, so reset()
        // finds nothing to free and stores the handle back.
        reset(other.release());
        return *this;
    }
    ~Owner() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Handle{}; }
    Handle release() { return std::exchange(handle_, Handle{}); }
    void reset(Handle handle = Handle{})
    {
        if (handle_ != Handle{}) {
            Release(handle_);
        }
        handle_ = handle;
    }

private:
    Handle handle_;
};

// Drops the flags argument and the result, to fit Owner's Release signature.
inline void release_context(csp::Context context)
{
    csp::release_context(context, 0);
}
inline void destroy_key(csp::Key key)
{
    csp::destroy_key(key);
}

using ContextOwner = Owner<csp::Context, release_context>;
using KeyOwner = Owner<csp::Key, destroy_key>;
using StoreOwner = Owner<store::Store, store::close_store>;
using CertOwner = Owner<store::Cert, store::free_certificate>;

}  // namespace certprop
