# Lists the definitions of Ruby source files as Ruby's own parser reads
# them (Ripper, the parser of the interpreter that runs this), the reference
# bench/defs_refs.py compares the reference layer's with. One line per
# class, module, method (`def m`) and singleton method (`def self.m`):
#   <path>\t<kind>\t<name>\t<first line>\t<name line>\t<last line>
# Ripper gives tokens their places, not keywords: the first line is the
# name's, the last the last token's inside the definition.
#   usage: ruby bench/ruby_definitions.rb <root> <path below root>...
require 'ripper'

# The line of the last token in a tree, or nil.
def last_line(node)
  return nil unless node.is_a?(Array)
  if node[0].is_a?(Symbol) && node[0].to_s.start_with?('@') && node[2].is_a?(Array)
    return node[2][0]
  end
  node.map { |child| last_line(child) }.compact.max
end

# The name token of a class's or module's path: Name, A::Name, ::Name.
def const_token(path)
  return nil unless path.is_a?(Array)
  case path[0]
  when :const_ref, :top_const_ref then path[1]
  when :const_path_ref then path[2]
  end
end

def list(node, path, out)
  return unless node.is_a?(Array)
  if node[0].is_a?(Symbol)
    kind, token = case node[0]
                  when :def then ['method', node[1]]
                  when :defs then ['singleton_method', node[3]]
                  when :class then ['class', const_token(node[1])]
                  when :module then ['module', const_token(node[1])]
                  end
    if kind && token.is_a?(Array) && token[2].is_a?(Array)
      line = token[2][0]
      out << [path, kind, token[1], line, line, last_line(node) || line].join("\t")
    end
  end
  node.each { |child| list(child, path, out) }
end

if ARGV.empty?
  warn 'usage: ruby ruby_definitions.rb <root> <path below root>...'
  exit 2
end
root = ARGV[0]
out = []
ARGV[1..].each do |path|
  text = File.read(File.join(root, path), mode: 'rb').force_encoding('UTF-8')
  tree = Ripper.sexp(text, path)
  if tree.nil?
    warn "ruby_definitions: #{path}: Ripper could not parse it"
    next
  end
  list(tree, path, out)
end
puts out
