// Lists the definitions of Java source files as the JDK's own compiler
// parses them (the javac Tree API, parse only: nothing is resolved), the
// reference bench/defs_refs.py compares the reference layer's with.
// One line per named class, interface, enum, record, annotation type,
// method and constructor (anonymous classes have no name to find):
//   <path>\t<kind>\t<name>\t<first line>\t<name line>\t<last line>
// the first line that of its modifiers (annotations included), the name
// line that of its name (a constructor's is its class's name).
// Run by the source launcher: java bench/JavaDefinitions.java <root> <path below root>...
import com.sun.source.tree.ClassTree;
import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.tree.LineMap;
import com.sun.source.tree.MethodTree;
import com.sun.source.tree.Tree;
import com.sun.source.util.JavacTask;
import com.sun.source.util.SourcePositions;
import com.sun.source.util.TreeScanner;
import com.sun.source.util.Trees;
import java.io.File;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.List;
import javax.tools.JavaCompiler;
import javax.tools.JavaFileObject;
import javax.tools.StandardJavaFileManager;
import javax.tools.ToolProvider;

public class JavaDefinitions {
  public static void main(String[] args) throws Exception {
    if (args.length < 1) {
      System.err.println("usage: java JavaDefinitions.java <root> <path below root>...");
      System.exit(2);
    }
    JavaCompiler compiler = ToolProvider.getSystemJavaCompiler();
    if (compiler == null) {
      System.err.println("JavaDefinitions: no system Java compiler (a JRE without jdk.compiler?)");
      System.exit(1);
    }
    File root = new File(args[0]);
    List<File> files = new ArrayList<>();
    for (int i = 1; i < args.length; i++) files.add(new File(root, args[i]));
    PrintWriter out = new PrintWriter(System.out, false, StandardCharsets.UTF_8);
    try (StandardJavaFileManager fm = compiler.getStandardFileManager(null, null, StandardCharsets.UTF_8)) {
      // Parse only: the platform's own sources (java.util) need no module
      // options as long as nothing is attributed.
      JavacTask task = (JavacTask) compiler.getTask(null, fm, d -> {}, List.of("-proc:none"), null,
          fm.getJavaFileObjectsFromFiles(files));
      SourcePositions positions = Trees.instance(task).getSourcePositions();
      String rootPath = root.getCanonicalPath() + File.separator;
      for (CompilationUnitTree unit : task.parse()) {
        String path = new File(unit.getSourceFile().toUri()).getCanonicalPath();
        if (path.startsWith(rootPath)) path = path.substring(rootPath.length());
        String text = unit.getSourceFile().getCharContent(true).toString();
        new Lister(unit, positions, text, path, out).scan(unit, null);
      }
    }
    out.flush();
  }

  static final class Lister extends TreeScanner<Void, Void> {
    private final CompilationUnitTree unit;
    private final SourcePositions positions;
    private final LineMap lines;
    private final String text;
    private final String path;
    private final PrintWriter out;
    private final Deque<String> classes = new ArrayDeque<>();

    Lister(CompilationUnitTree unit, SourcePositions positions, String text, String path, PrintWriter out) {
      this.unit = unit;
      this.positions = positions;
      this.lines = unit.getLineMap();
      this.text = text;
      this.path = path;
      this.out = out;
    }

    @Override
    public Void visitClass(ClassTree node, Void unused) {
      String name = node.getSimpleName().toString();
      if (!name.isEmpty()) {
        String kind = switch (node.getKind()) {
          case INTERFACE -> "interface";
          case ENUM -> "enum";
          case RECORD -> "record";
          case ANNOTATION_TYPE -> "annotation";
          default -> "class";
        };
        // The name follows the keyword, after the modifiers.
        long from = positions.getEndPosition(unit, node.getModifiers());
        print(kind, name, node, Math.max(from, positions.getStartPosition(unit, node)));
      }
      classes.push(name);
      try {
        return super.visitClass(node, unused);
      } finally {
        classes.pop();
      }
    }

    @Override
    public Void visitMethod(MethodTree node, Void unused) {
      String name = node.getName().toString();
      String kind = "method";
      if (name.equals("<init>")) {
        kind = "constructor";
        name = classes.isEmpty() ? "" : classes.peek();
      }
      // javac adds no constructor at parse time; a record's compact
      // constructor has no parameter list but is written by the user.
      if (!name.isEmpty() && positions.getStartPosition(unit, node) >= 0) {
        long from = node.getReturnType() != null ? positions.getEndPosition(unit, node.getReturnType())
                                                 : positions.getEndPosition(unit, node.getModifiers());
        print(kind, name, node, Math.max(from, positions.getStartPosition(unit, node)));
      }
      return super.visitMethod(node, unused);
    }

    private void print(String kind, String name, Tree node, long nameSearchFrom) {
      long start = positions.getStartPosition(unit, node);
      long end = positions.getEndPosition(unit, node);
      if (start < 0 || end < 0) return;
      int at = nameIndex(name, (int) Math.max(0, nameSearchFrom));
      long nameLine = at >= 0 ? lines.getLineNumber(at) : lines.getLineNumber(start);
      out.printf("%s\t%s\t%s\t%d\t%d\t%d%n", path, kind, name, lines.getLineNumber(start), nameLine,
          lines.getLineNumber(Math.max(start, end - 1)));
    }

    // The first occurrence of name as a whole word at or after from.
    private int nameIndex(String name, int from) {
      for (int i = text.indexOf(name, from); i >= 0; i = text.indexOf(name, i + 1)) {
        boolean before = i == 0 || !Character.isJavaIdentifierPart(text.charAt(i - 1));
        int after = i + name.length();
        if (before && (after >= text.length() || !Character.isJavaIdentifierPart(text.charAt(after)))) return i;
      }
      return -1;
    }
  }
}
