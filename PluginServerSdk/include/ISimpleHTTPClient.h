#pragma once

// HTTP client a host may lend to its components; this host lends none.
class ISimpleHTTPClient
{
public:
    virtual ~ISimpleHTTPClient() = default;
};
