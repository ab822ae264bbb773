# bash completion for pvn: commands, their options, node names (from
# `pvn nodes`) and NODE: prefixes of items, block types of a node (from
# `pvn types NODE`), local files where a command takes one.

_pvn_nodes() {
  "${1:-pvn}" --json nodes 2>/dev/null | sed -n 's/^{"node":"\([^"]*\)".*/\1/p'
}

_pvn_types() {
  "$1" types "$2" 2>/dev/null | awk 'NR > 1 && $2 != "" { print $2 }'
}

_pvn() {
  local cur prev words cword
  _init_completion -n : || return
  local pvn=${words[0]}
  local commands="read write watch dump exec error tags fields nodes types lookup add-block delete-block unlock block save reload alarms send-text send-msg user audit shell"

  # the command is the first word after the global options
  local i command="" position=0
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --json) ;;
      *) if [[ -z $command ]]; then command=${words[i]}; else ((position++)); fi ;;
    esac
  done

  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "--json --help --version $commands" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    local options="--help"
    case $command in
      watch) options+=" --interval --count" ;;
      tags) options+=" --filter --piece" ;;
      fields) options+=" --piece" ;;
      nodes) options+=" --piece --check" ;;
      delete-block) options+=" --relink" ;;
      shell) options+=" -q" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case $prev in
    --interval|--count|--filter|--piece) return ;;
  esac

  case $command in
    read|write|watch|dump|lookup)
      # NODE: of an item; the rest is the user's
      if [[ $cur != *:* ]]; then
        COMPREPLY=($(compgen -S : -W "$(_pvn_nodes "$pvn")" -- "$cur"))
        compopt -o nospace
      fi
      ;;
    tags|fields|types|add-block|delete-block|unlock|save|reload)
      if ((position == 0)); then
        COMPREPLY=($(compgen -W "$(_pvn_nodes "$pvn")" -- "$cur"))
      elif [[ $command == tags || $command == fields ]] && ((position == 1)); then
        COMPREPLY=($(compgen -W "$(_pvn_types "$pvn" "${words[cword - 1]}")" -- "$cur"))
      elif [[ $command == add-block ]] && ((position == 2)); then
        COMPREPLY=($(compgen -W "$(_pvn_types "$pvn" "${words[cword - 2]}")" -- "$cur"))
      elif [[ $command == save || $command == reload ]] && ((position == 1)); then
        _filedir
      fi
      ;;
    block)
      if ((position == 0)); then
        COMPREPLY=($(compgen -W "export import" -- "$cur"))
      elif ((position == 1)); then
        COMPREPLY=($(compgen -W "$(_pvn_nodes "$pvn")" -- "$cur"))
      elif ((position == 3)); then
        _filedir
      fi
      ;;
  esac
} && complete -F _pvn pvn
