// A process-wide text that tests set to send one facility elsewhere (a folder, a path) instead of
// its real place; empty means "no override". Each facility keeps one as a function-local static.
//
// Thread-safety: value() and set() may be called from any thread.
#pragma once

#include <QString>
#include <mutex>

namespace zeltor::os {

class TestOverride
{
public:
    QString value() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(const QString& value)
    {
        std::lock_guard lock(mutex_);
        value_ = value;
    }

private:
    mutable std::mutex mutex_;
    QString value_;
};

} // namespace zeltor::os
