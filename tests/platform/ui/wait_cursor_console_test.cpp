#include "platform/ui/wait_cursor.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <gtest/gtest.h>

namespace {

// Console programs and services run on a QCoreApplication: the guard must not touch cursors.
TEST(WaitCursor, DoesNothingWithoutAGuiApplication)
{
    ASSERT_EQ(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), nullptr);
    {
        zeltor::ui::WaitCursor outer;
        zeltor::ui::WaitCursor inner;
    }
    SUCCEED();
}

} // namespace
