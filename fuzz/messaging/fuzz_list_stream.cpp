// Feeds arbitrary bytes to both registries' LoadFromStream: it must either load or throw
// zeltor::Error, and whatever it loaded must save to a stream that loads back to as many items
// with the same session ids.
#include "platform/os/error.h"
#include "src/messaging/psMessagingCommon.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

template <typename List>
void check(QByteArrayView input)
{
    List list;
    try {
        list.LoadFromStream(input);
    } catch (const zeltor::Error&) {
    }
    QByteArray saved;
    list.SaveToStream(saved);
    List again;
    again.LoadFromStream(saved); // must not throw
    if (again.Count() != list.Count())
        std::abort();
    for (qsizetype i = 0; i < list.Count(); ++i)
        if (again.GetItem(i).SessionID != list.GetItem(i).SessionID)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    check<zeltor::TpsnxRegisteredClientList>(input);
    check<zeltor::TnxRegisteredSWList>(input);
    return 0;
}
