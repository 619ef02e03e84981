# A Python host of the telemetry library, loaded with ctypes: it keeps the
# interpreter's own SIGINT handler, starts a file-mode Level Zero collection,
# prints "collecting" and sleeps until Ctrl-C ends it without aggregating.
# Arguments: the library, the output path.
import ctypes
import sys
import time

library = ctypes.CDLL(sys.argv[1])
config = (
    '{"schemaVersion":"1.0.0","parameters":[{"name":"output_path","value":"%s"},'
    '{"name":"output_formats","value":["qv-bin","qv-text"]}],'
    '"capabilities":[{"name":"NPU-NOC","collector_preference":"zemetrics"}]}' % sys.argv[2]
)
session = ctypes.c_void_p()
code = library.qvlInitialize(ctypes.byref(session))
if code == 0:
    code = library.qvlConfigure(session, config.encode())
if code == 0:
    code = library.qvlStart(session)
if code != 0:
    print("the session failed with %d" % code, flush=True)
    sys.exit(1)
print("collecting", flush=True)
while True:
    time.sleep(1)
