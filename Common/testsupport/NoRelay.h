#pragma once

#include "IRelayControl.h"

// A relay that takes no request: every area of such a test is this station's own, and a request
// for another station fails at once.
class NoRelay : public IRelayControl
{
public:
    bool RelayPluginRequest(const QString&, const QString&, const QVariant&, int, const QString&,
                            RelayReplyCallback) override
    {
        return false;
    }
};
