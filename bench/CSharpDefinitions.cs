// Lists the definitions of C# source files as Mono's C# compiler parses
// them (mcs's own parser, from its Mono.CSharp library: parse only, nothing
// resolved), the reference bench/defs_refs.py compares the reference
// layer's with. One line per class, struct, interface, enum, method and
// constructor:
//   <path>\t<kind>\t<name>\t<first line>\t<name line>\t<last line>
// mcs places a member at its name; the last line is its body's end where it
// has one.
// Built and run by the benchmark:
//   mcs -r:Mono.CSharp.dll -out:CSharpDefinitions.exe bench/CSharpDefinitions.cs
//   mono CSharpDefinitions.exe <root> <path below root>...
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;
using Mono.CSharp;

static class CSharpDefinitions {
  static int Main(string[] args) {
    if (args.Length < 1) {
      Console.Error.WriteLine("usage: mono CSharpDefinitions.exe <root> <path below root>...");
      return 2;
    }
    var output = new StringBuilder();
    var settings = new CompilerSettings { Unsafe = true };
    var printer = new StreamReportPrinter(Console.Error);
    var context = new CompilerContext(settings, printer);
    var report = new Report(context, printer);
    var session = new ParserSession { UseJayGlobalArrays = true, LocatedTokens = new LocatedToken[15000] };
    // Places are made of a file's index in the list the compiler is given.
    var sources = new List<SourceFile>();
    for (int i = 1; i < args.Length; ++i) sources.Add(new SourceFile(args[i], Path.Combine(args[0], args[i]), i));
    Location.Initialize(sources);
    foreach (var source in sources) {
      string path = source.Name;
      // A module of its own: files that each define a type of one name
      // (two programs' `Program`) each keep theirs.
      var module = new ModuleContainer(context);
      var file = new CompilationSourceFile(module, source);
      module.AddTypeContainer(file);
      using (var stream = File.OpenRead(source.OriginalFullPathName)) {
        var reader = new SeekableStreamReader(stream, Encoding.UTF8);
        new CSharpParser(reader, file, report, session).parse();
      }
      List(file, path, output);
    }
    Console.Out.Write(output.ToString());
    return 0;
  }

  static void List(TypeContainer container, string path, StringBuilder output) {
    var type = container as TypeDefinition;
    if (type != null) {
      string kind = type is Class ? "class" : type is Struct ? "struct" : type is Interface ? "interface"
                  : type is Mono.CSharp.Enum ? "enum" : null;
      if (kind != null) Print(output, path, kind, type.MemberName.Name, type.Location.Row, type.Location.Row);
      if (type.Members != null) {
        foreach (var member in type.Members) {
          if (member is TypeContainer) continue;  // listed below, with what it holds
          var method = member as MethodOrOperator;
          var ctor = member as Constructor;
          if (method is Method) Print(output, path, "method", member.MemberName.Name, member.Location.Row, EndOf(method.Block));
          else if (ctor != null) Print(output, path, "constructor", type.MemberName.Name, member.Location.Row, EndOf(ctor.Block));
        }
      }
    }
    if (container.Containers != null) {
      foreach (var inner in container.Containers) List(inner, path, output);
    }
  }

  static int EndOf(ToplevelBlock block) {
    return block == null ? 0 : block.EndLocation.Row;
  }

  static void Print(StringBuilder output, string path, string kind, string name, int line, int last) {
    output.Append(path).Append('\t').Append(kind).Append('\t').Append(name).Append('\t').Append(line).Append('\t')
          .Append(line).Append('\t').Append(Math.Max(line, last)).Append('\n');
  }
}
