// Feeds arbitrary bytes to the dictionary reader: it must either accept them (and then write
// them back byte for byte) or refuse them with EnxDatabaseError; nothing else.
#include "platform/nx/nx_data_dictionary.h"
#include "platform/nx/nx_errors.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    zeltor::nx::TnxDataDictionary d;
    try {
        d.ReadFromStream(bytes);
    } catch (const zeltor::nx::EnxDatabaseError&) {
        return 0;
    }
    if (d.WriteToStream() != bytes)
        std::abort();
    zeltor::nx::TnxDataDictionary reduced;
    reduced.AssignOnlyFields(d);
    (void)reduced.AllTableFullNames();
    return 0;
}
