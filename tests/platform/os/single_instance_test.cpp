#include "platform/os/single_instance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QUuid>
#include <gtest/gtest.h>

namespace zeltor::os {
namespace {

TEST(SingleInstance, SecondInstanceActivatesTheFirstAndTheKeyFreesWithIt)
{
    const QString key = QStringLiteral("zeltor-test-") + QUuid::createUuid().toString(QUuid::Id128);
    int activations = 0;
    {
        SingleInstance first(key);
        ASSERT_TRUE(first.acquire());
        QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });

        SingleInstance second(key);
        EXPECT_FALSE(second.acquire());
        EXPECT_TRUE(second.activateRunningInstance());
        const QDeadlineTimer deadline(5000);
        while (activations == 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(activations, 1);
    SingleInstance later(key);
    EXPECT_TRUE(later.acquire());
    EXPECT_FALSE(SingleInstance(key + QStringLiteral("-other")).activateRunningInstance());
}

} // namespace
} // namespace zeltor::os
