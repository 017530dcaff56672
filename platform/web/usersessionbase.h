#pragma once
// The base of a per-browser user session: what a session object's Data slot owns.
// The platform frees it, through this virtual destructor, when it ends the session.
class TIWUserSessionBase {
  public:
    explicit TIWUserSessionBase(void* owner = nullptr) : owner_(owner) {}
    virtual ~TIWUserSessionBase() = default;
    TIWUserSessionBase(const TIWUserSessionBase&) = delete;
    TIWUserSessionBase& operator=(const TIWUserSessionBase&) = delete;

    void* Owner() const { return owner_; }

  private:
    void* owner_;
};
