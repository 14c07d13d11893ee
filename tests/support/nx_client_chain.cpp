/*
 * Gives the transport its address, port and TLS options in one step, from the constructor or
 * later; engine, session and database stay untouched.
 */
#include "tests/support/nx_client_chain.h"

#include "tests/support/tls_certificates.h"

namespace zeltor::test {

NxClientChain::NxClientChain(quint16 port)
{
    if (port != 0)
        aimAt(port);
}

void NxClientChain::aimAt(quint16 port)
{
    transport.SetServerName(QStringLiteral("127.0.0.1"));
    transport.SetPort(port);
    transport.SetTlsOptions(testTlsClientOptions());
}

} // namespace zeltor::test
