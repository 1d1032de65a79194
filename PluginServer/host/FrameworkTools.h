/*
 * Implements IFrameworkTools with public pointers: each getter returns the field of the same
 * service, which stays null until the host assigns it. No ownership is taken, so each service must
 * outlive every plug-in call that reaches it through these getters.
 */
#pragma once

#include "IFrameworkTools.h"

// The services this host lends to its plug-ins; a service the host does not run is null.
class FrameworkTools : public IFrameworkTools
{
public:
    IEventDatabaseControlFactory* GetEventDatabaseControlFactory() override { return eventDatabaseFactory; }
    ILocalPluginCommunication* GetLocalPluginCommunication() override { return localCommunication; }
    ISerializationStorer* GetSerializationStorer() override { return serializationStorer; }
    ITezaTunnelClient* GetTunnelClient() override { return tunnelClient; }
    IRelayControl* GetRelayControl() override { return relayControl; }
    IPluginSettings* GetPluginSettings() override { return pluginSettings; }
    IRunRecorder* GetRunRecorder() override { return runRecorder; }
    IRunQueue* GetRunQueue() override { return runQueue; }

    // The null defaults mean a plug-in asking for a service the host did not start gets null and
    // must check for it.
    IEventDatabaseControlFactory* eventDatabaseFactory = nullptr;
    ILocalPluginCommunication* localCommunication = nullptr;
    ISerializationStorer* serializationStorer = nullptr;
    ITezaTunnelClient* tunnelClient = nullptr;
    IRelayControl* relayControl = nullptr;
    IPluginSettings* pluginSettings = nullptr;
    IRunRecorder* runRecorder = nullptr;
    IRunQueue* runQueue = nullptr;
};
