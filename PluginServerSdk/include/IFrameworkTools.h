#pragma once

class IEventDatabaseControlFactory;
class IPluginSettings;
class ILocalPluginCommunication;
class ISerializationStorer;
class ITezaTunnelClient;
class IRelayControl;
class IRunQueue;
class IRunRecorder;

// The host services handed to a plug-in's InitialPluginBase. Every pointer stays valid while
// the plug-in lives; a null pointer means the host does not offer that service.
class IFrameworkTools
{
public:
    virtual ~IFrameworkTools() = default;
    virtual IEventDatabaseControlFactory* GetEventDatabaseControlFactory() = 0;
    virtual ILocalPluginCommunication* GetLocalPluginCommunication() = 0;
    virtual ISerializationStorer* GetSerializationStorer() = 0;
    virtual ITezaTunnelClient* GetTunnelClient() = 0;
    virtual IRelayControl* GetRelayControl() = 0;
    // Optional: a host without settings for its plug-ins leaves every plug-in on its defaults.
    virtual IPluginSettings* GetPluginSettings() { return nullptr; }
    // Optional: a host that keeps no record of report runs; the plug-in runs them just the same.
    virtual IRunRecorder* GetRunRecorder() { return nullptr; }
    // Optional: without a queue the plug-in starts each run at once.
    virtual IRunQueue* GetRunQueue() { return nullptr; }
};
