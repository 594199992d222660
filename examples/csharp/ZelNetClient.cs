// P/Invoke declarations of the ZelNetClient exports for .NET and Mono hosts.
//
// "ZelNetClient" resolves to ZelNetClient.dll on Windows (put it beside the host's .exe, and
// build the host for the DLL's bitness: x86 for the 32-bit DLL, x64 for the 64-bit one) and, with
// Mono on Linux, to libZelNetClient.so (see host.exe.config for the exact file). Every export is
// stdcall on 32-bit Windows with its plain name and a fixed ordinal (given beside each one; the
// ordinals never change, so a host may also bind by ordinal with GetProcAddress). On 64-bit
// Windows and on Linux there is one calling convention and StdCall means that one.
//
// Buffers stay the caller's: the library keeps no pointer after a call returns. Texts go out as
// narrow (ANSI) strings. Every function returns a result code: 0 done, 1 no answer or no
// connection, 10 arguments out of range, 11 nothing to close, 12 connect not accepted, 13
// exchange failed (connection closed), anything else the device server's status.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace ZelNet
{
    public static class ZelNetClient
    {
        const string Library = "ZelNetClient";
        const CallingConvention Call = CallingConvention.StdCall;

        public const int MemorySize = 1024;  // ZELNET_MEMORY_SIZE
        public const int MaxPiece = 128;     // ZELNET_MAX_PIECE: most bytes one read or write covers
        public const int HwidBuffer = 252;   // ZELNET_HWID_BUFFER: capacity for GetHardwareID
        public const int DefaultPort = 7250; // ZELNET_DEFAULT_PORT: the emulator's and the CLI's

        // Sessions: one connection each, usable from any thread, keep-alive sent by the library.
        // A session is an opaque pointer; IntPtr.Zero is no session.

        // Ordinal 9. 0 and *session set, or 1 / 12 and IntPtr.Zero. Connects within 5 s.
        [DllImport(Library, EntryPoint = "ZelNetSessionOpen", CallingConvention = Call,
                   CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int SessionOpen(string host, int port, out IntPtr session);

        // Ordinal 10. Frees the session (never use it again), even when it returns 11.
        [DllImport(Library, EntryPoint = "ZelNetSessionClose", CallingConvention = Call,
                   ExactSpelling = true)]
        public static extern int SessionClose(IntPtr session);

        // Ordinal 11.
        [DllImport(Library, EntryPoint = "ZelNetSessionFind", CallingConvention = Call,
                   CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int SessionFind(IntPtr session, string text);

        // Ordinal 12.
        [DllImport(Library, EntryPoint = "ZelNetSessionLogin", CallingConvention = Call,
                   CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int SessionLogin(IntPtr session, string text);

        // Ordinal 13. The connection stays open.
        [DllImport(Library, EntryPoint = "ZelNetSessionLogout", CallingConvention = Call,
                   ExactSpelling = true)]
        public static extern int SessionLogout(IntPtr session);

        // Ordinal 14. dest: new StringBuilder(HwidBuffer).
        [DllImport(Library, EntryPoint = "ZelNetSessionGetHardwareID", CallingConvention = Call,
                   CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int SessionGetHardwareID(IntPtr session, StringBuilder dest);

        // Ordinal 15. length 0..128, address + length at most 1024; dest holds at least length
        // bytes (raw, no terminating zero).
        [DllImport(Library, EntryPoint = "ZelNetSessionRead", CallingConvention = Call,
                   ExactSpelling = true)]
        public static extern int SessionRead(IntPtr session, int address, int length,
                                             [Out] byte[] dest);

        // Ordinal 16. length 1..128, address + length at most 1024.
        [DllImport(Library, EntryPoint = "ZelNetSessionWrite", CallingConvention = Call,
                   ExactSpelling = true)]
        public static extern int SessionWrite(IntPtr session, int address, int length,
                                              [In] byte[] src);

        // Ordinal 20. The session's waits from its next frame on, 100..60000 ms each (10 outside):
        // replyMs for each reply, connectMs for each frame to go out (the keep-alives' too).
        [DllImport(Library, EntryPoint = "ZelNetSessionSetTimeouts", CallingConvention = Call,
                   ExactSpelling = true)]
        public static extern int SessionSetTimeouts(IntPtr session, int connectMs, int replyMs);

        // Ordinal 17. The reason for the session's last failure: at most size - 1 characters into
        // dest (new StringBuilder(size)); returns the whole reason's length.
        [DllImport(Library, EntryPoint = "ZelNetSessionErrorText", CallingConvention = Call,
                   CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int SessionErrorText(IntPtr session, StringBuilder dest, int size);

        // Ordinal 18. The calling thread's last reason: a failed SessionOpen, or a classic export.
        [DllImport(Library, EntryPoint = "ZelNetLastErrorText", CallingConvention = Call,
                   CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int LastErrorText(StringBuilder dest, int size);

        // Ordinal 19. Tracing: handler(user, session, event, text) for every event of every
        // connection, on the thread where it happens (a session's keep-alive: the library's
        // thread); session is IntPtr.Zero for the classic exports, text a zero-terminated ANSI
        // text (Marshal.PtrToStringAnsi) valid only during the call, a login's text shown as "*".
        // null turns tracing off. Keep the delegate in a field while it is set: the library holds
        // only its function pointer.
        public const int TraceRequestSent = 1, TraceReplyReceived = 2, TraceKeepAliveSent = 3,
                         TraceConnected = 4, TraceClosed = 5, TraceFailure = 6;
        [UnmanagedFunctionPointer(Call)]
        public delegate void TraceHandler(IntPtr user, IntPtr session, int traceEvent, IntPtr text);
        [DllImport(Library, EntryPoint = "ZelNetSetTraceHandler", CallingConvention = Call,
                   ExactSpelling = true)]
        public static extern int SetTraceHandler(TraceHandler handler, IntPtr user);

        // The classic exports: one connection per process, every call from the thread that
        // connected; on Windows that thread runs a message loop for the keep-alive timer.

        // Ordinal 8.
        [DllImport(Library, EntryPoint = "ZelNetConnect", CallingConvention = Call,
                   CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Connect(string host, int port);

        // Ordinal 7.
        [DllImport(Library, EntryPoint = "ZelNetDisConnect", CallingConvention = Call,
                   ExactSpelling = true)]
        public static extern int DisConnect();

        // Ordinal 6.
        [DllImport(Library, EntryPoint = "ZelNetFind", CallingConvention = Call,
                   CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Find(string text);

        // Ordinal 5.
        [DllImport(Library, EntryPoint = "ZelNetLogin", CallingConvention = Call,
                   CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Login(string text);

        // Ordinal 4. dest: new StringBuilder(HwidBuffer).
        [DllImport(Library, EntryPoint = "ZelNetGetHardwareID", CallingConvention = Call,
                   CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int GetHardwareID(StringBuilder dest);

        // Ordinal 3.
        [DllImport(Library, EntryPoint = "ZelNetRead", CallingConvention = Call,
                   ExactSpelling = true)]
        public static extern int Read(int address, int length, [Out] byte[] dest);

        // Ordinal 2.
        [DllImport(Library, EntryPoint = "ZelNetWrite", CallingConvention = Call,
                   ExactSpelling = true)]
        public static extern int Write(int address, int length, [In] byte[] src);

        // Ordinal 1.
        [DllImport(Library, EntryPoint = "ZelNetLogout", CallingConvention = Call,
                   ExactSpelling = true)]
        public static extern int Logout();

        // The reason of a session's last failure, or of this thread's when session is Zero.
        public static string Reason(IntPtr session)
        {
            var text = new StringBuilder(256);
            int length = session == IntPtr.Zero ? LastErrorText(text, text.Capacity)
                                                : SessionErrorText(session, text, text.Capacity);
            if (length >= text.Capacity)
            {
                text = new StringBuilder(length + 1);
                if (session == IntPtr.Zero)
                    LastErrorText(text, text.Capacity);
                else
                    SessionErrorText(session, text, text.Capacity);
            }
            return text.ToString();
        }
    }
}
