#!/usr/bin/python3
"""A stand-in file manager on the session bus: owns org.freedesktop.FileManager1, notes
every ShowItems call as one JSON line in the log when it arrives, and answers it only
after the given delay, as a file manager that is still starting does.

usage: file_manager.py <log> <delay seconds | "refuse" | "die">
With "refuse" it answers every call at once with an error, as one that cannot show the
file does; with "die" it ends without answering, as one that crashes on the call does.
Prints "ready" once it owns the name. Runs until it is ended.
"""
import json
import os
import sys
import time

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startupId" direction="in"/>
    </method>
  </interface>
</node>
"""


def main():
    log, mode = sys.argv[1], sys.argv[2]
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    loop = GLib.MainLoop()

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        uris, _ = parameters.unpack()
        with open(log, "a") as f:
            f.write(json.dumps({"method": method, "uris": uris, "at": time.monotonic()}) + "\n")
        if mode == "die":
            # No reply, no clean release of the name: the bus tells the caller that its
            # call's recipient left.
            os._exit(1)
        if mode == "refuse":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "cannot show these items")
        else:
            GLib.timeout_add(int(float(mode) * 1000), lambda: invocation.return_value(None) and False)

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)

    def on_name(connection, name):
        print("ready", flush=True)

    def on_lost(connection, name):
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, on_lost)
    loop.run()


if __name__ == "__main__":
    main()
