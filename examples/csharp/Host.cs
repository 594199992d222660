// A small host on a session: connects, finds the device, logs in, reads the hardware identifier,
// writes a text, reads it back, logs out and closes.
//
//   host.exe [--trace] HOST PORT [NAME]
//
// NAME (default: no find) is the device's name for the find request; the login secret, when the
// device server wants one, comes from ZELNET_SECRET. --trace prints every event of the connection
// on standard error.
using System;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using ZelNet;

static class Host
{
    sealed class Failure : Exception
    {
        public Failure(string message) : base(message) {}
    }

    static IntPtr session = IntPtr.Zero;

    static void Check(string what, int result)
    {
        if (result != 0)
            throw new Failure(what + ": result " + result + ": " + ZelNetClient.Reason(session));
    }

    // Referenced for as long as it is set: the library holds only a pointer to it.
    static readonly ZelNetClient.TraceHandler traceHandler = (user, traced, traceEvent, text) =>
        Console.Error.WriteLine("trace " + traceEvent + " " + Marshal.PtrToStringAnsi(text));

    static int Main(string[] args)
    {
        bool trace = args.Length > 0 && args[0] == "--trace";
        if (trace)
            args = args.Skip(1).ToArray();
        if (args.Length < 2 || args.Length > 3)
        {
            Console.Error.WriteLine("usage: host.exe [--trace] HOST PORT [NAME]");
            return 2;
        }
        int port;
        if (!int.TryParse(args[1], out port))
        {
            Console.Error.WriteLine("host: not a port: " + args[1]);
            return 2;
        }
        try
        {
            // Binds every declaration now: a missing library or a misspelt entry point shows
            // here, not at the first call that needs it.
            Marshal.PrelinkAll(typeof(ZelNetClient));
            if (trace)
                Check("trace", ZelNetClient.SetTraceHandler(traceHandler, IntPtr.Zero));
            Check("connect " + args[0] + ":" + port,
                  ZelNetClient.SessionOpen(args[0], port, out session));
            try
            {
                if (args.Length == 3)
                    Check("find", ZelNetClient.SessionFind(session, args[2]));
                Check("login", ZelNetClient.SessionLogin(
                                   session, Environment.GetEnvironmentVariable("ZELNET_SECRET") ?? ""));

                var identifier = new StringBuilder(ZelNetClient.HwidBuffer);
                Check("hwid", ZelNetClient.SessionGetHardwareID(session, identifier));
                Console.WriteLine("hardware identifier: " + identifier);

                byte[] text = Encoding.ASCII.GetBytes("from C#");
                const int address = 512;
                Check("write", ZelNetClient.SessionWrite(session, address, text.Length, text));
                var back = new byte[text.Length];
                Check("read", ZelNetClient.SessionRead(session, address, back.Length, back));
                Console.WriteLine("memory " + address + ".." + (address + back.Length - 1) + ": " +
                                  BitConverter.ToString(back).Replace('-', ' '));
                Check("logout", ZelNetClient.SessionLogout(session));
                Console.WriteLine("logged out");
            }
            finally
            {
                ZelNetClient.SessionClose(session);
                session = IntPtr.Zero;
            }
            return 0;
        }
        catch (Failure failure)
        {
            Console.Error.WriteLine("host: " + failure.Message);
            return 1;
        }
        catch (DllNotFoundException missing)
        {
            Console.Error.WriteLine("host: cannot load the ZelNetClient library: " + missing.Message);
            return 1;
        }
        catch (EntryPointNotFoundException missing)
        {
            Console.Error.WriteLine("host: the ZelNetClient library lacks " + missing.Message);
            return 1;
        }
    }
}
