#pragma once
// The base of a per-browser user session: what a session object's Data slot owns.
// The platform frees it, through this virtual destructor, when it ends the session.
//
// With a session store, the platform keeps a session's state beyond its
// process: SaveState writes the user session's own state (whatever it holds
// beyond the page's controls) after every request that changed the session,
// and LoadState reads it back into a user session just made by the
// new-session handler, when another instance's session is handed over here.
// LoadState may throw (web::EStateFormat, say) for a record it cannot take;
// the session is then not handed over. Both run while the session serves one
// of its requests. By default a user session keeps nothing.
//
// After every event a post runs, however its handler ended, the platform calls
// ReleaseOutsize with the memory policy's KeptAfterEvent: a user session gives
// back whatever it read in the event that costs more than that to hold.
#include <cstddef>

namespace web {
class TStateWriter;
class TStateReader;
}  // namespace web

class TIWUserSessionBase {
  public:
    explicit TIWUserSessionBase(void* owner = nullptr) : owner_(owner) {}
    virtual ~TIWUserSessionBase() = default;
    TIWUserSessionBase(const TIWUserSessionBase&) = delete;
    TIWUserSessionBase& operator=(const TIWUserSessionBase&) = delete;

    void* Owner() const { return owner_; }

    virtual void SaveState(web::TStateWriter& /*out*/) const {}
    virtual void LoadState(web::TStateReader& /*in*/) {}
    virtual void ReleaseOutsize(std::size_t /*keep*/) noexcept {}

  private:
    void* owner_;
};
