/*
 * Keeps running totals by applying the difference between a share's new and old figures, so the
 * checks need no walk over the connections.
 */
#include "platform/nx/remote/nx_server_memory_budget.h"

namespace zeltor::nx {

bool TnxServerMemoryBudget::Exhausted(const Share& share) const
{
    const qint64 heldNow = held_;
    return heldNow > limit_ && share.held < heldNow;
}

bool TnxServerMemoryBudget::MayGrant(const Share& share, qint64 frameSize) const
{
    // With no grant outstanding, even a frame above the limit passes, so it cannot wait forever.
    // Otherwise, with limit 100, charges 80 and an own charge of 10, a frame of 40 makes 110 and
    // waits.
    return !(reserved_ > 0 && charged_ - share.charge + frameSize > limit_);
}

bool TnxServerMemoryBudget::Update(Share& share, qint64 held, qint64 charge, qint64 reservation)
{
    const bool freed = held < share.held || charge < share.charge;
    held_ += held - share.held;
    share.held = held;
    reserved_ += reservation - share.reservation;
    share.reservation = reservation;
    charged_ += charge - share.charge;
    share.charge = charge;
    return freed;
}

void TnxServerMemoryBudget::Reset()
{
    charged_ = reserved_ = 0;
}

} // namespace zeltor::nx
