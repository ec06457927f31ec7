// A token pulled in the middle of an SKF call: the call answers SAR_DEVICE_REMOVED, never SAR_FAIL,
// so that an application can tell a pulled token from a refused command.
#include "storage_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace keycore::test {
namespace {

struct MidCall {
    const char* name;
    std::function<ULONG(DEVHANDLE, HAPPLICATION)> call;
};

class SkfUnplugMidCall : public SkfStorageTest {};

TEST_F(SkfUnplugMidCall, ACallCutOffByAnUnplugAnswersDeviceRemoved) {
    const MidCall calls[] = {
        {"SKF_GenRandom",
         [](DEVHANDLE dev, HAPPLICATION) {
             BYTE random[16];
             return SKF_GenRandom(dev, random, sizeof random);
         }},
        {"SKF_GetDevInfo",
         [](DEVHANDLE dev, HAPPLICATION) {
             DEVINFO info;
             return SKF_GetDevInfo(dev, &info);
         }},
        {"SKF_VerifyPIN",
         [](DEVHANDLE, HAPPLICATION app) {
             ULONG retry = 0;
             return SKF_VerifyPIN(app, kUserPinType, Text(kDefaultPinText), &retry);
         }},
        {"SKF_EnumContainer",
         [](DEVHANDLE, HAPPLICATION app) {
             char names[256];
             ULONG size = sizeof names;
             return SKF_EnumContainer(app, names, &size);
         }},
    };
    for (const MidCall& c : calls) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vtoken::test::RunTool({"fault", m_token.id, "unplug-mid"}).exitCode, 0);
        EXPECT_EQ(c.call(m_dev, m_app), static_cast<ULONG>(SAR_DEVICE_REMOVED));
        // The token comes back for the next call, with fresh handles.
        WaitForDeviceCount(0);
        m_token = Plug({"--serial", m_token.serial});
        m_devName = WaitForDeviceCount(1);
        ASSERT_FALSE(m_devName.empty());
        ASSERT_EQ(SKF_ConnectDev(Text(m_devName.c_str()), &m_dev), SAR_OK);
        ASSERT_EQ(SKF_OpenApplication(m_dev, Text(kDefaultApp), &m_app), SAR_OK);
    }
}

} // namespace
} // namespace keycore::test
