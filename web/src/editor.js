// The query editor: CodeMirror with the PromQL language, highlighting,
// completion of metric names, label names and values from the server's own
// API, and the parse errors of the PromQL linter marked where they are.
// Bundled with its npm packages into one script (static/editor.js) at build
// time; the page works without it, on the plain text box it replaces.
//
// The text box stays in the page, hidden, and always holds the editor's
// text, so the rest of the page reads and writes the query there; setText
// carries a change made there into the editor.
import {
  acceptCompletion, autocompletion, closeBrackets, closeBracketsKeymap, closeCompletion, completionKeymap,
  completionStatus,
} from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { bracketMatching, defaultHighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { lintKeymap, setDiagnostics } from '@codemirror/lint';
import { EditorState, Prec } from '@codemirror/state';
import { EditorView, keymap, placeholder } from '@codemirror/view';
import { PromQLExtension } from '@prometheus-io/codemirror-promql';

function create({ textarea, baseUrl, onSubmit }) {
  const promql = new PromQLExtension().setComplete({
    remote: { url: baseUrl, httpMethod: 'GET', cache: { maxAge: 60000 } },
  });
  let fromTextarea = false;

  // Enter runs the query, unless it picks a completion; Tab picks one too;
  // Shift-Enter starts a new line.
  const submitKeys = Prec.highest(keymap.of([
    {
      key: 'Enter',
      run: (view) => {
        if (completionStatus(view.state) === 'active') return acceptCompletion(view);
        closeCompletion(view);
        onSubmit();
        return true;
      },
    },
    { key: 'Tab', run: acceptCompletion },
    { key: 'Shift-Enter', run: () => false },
  ]));

  const view = new EditorView({
    state: EditorState.create({
      doc: textarea.value,
      extensions: [
        submitKeys,
        history(),
        closeBrackets(),
        bracketMatching(),
        autocompletion({ activateOnTyping: true }),
        keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...historyKeymap, ...completionKeymap, ...lintKeymap]),
        syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
        placeholder(textarea.placeholder || ''),
        EditorView.lineWrapping,
        EditorView.contentAttributes.of({ 'aria-label': 'Query', spellcheck: 'false' }),
        promql.asExtension(),
        EditorView.updateListener.of((u) => {
          if (!u.docChanged || fromTextarea) return;
          textarea.value = u.state.doc.toString();
          textarea.dispatchEvent(new Event('input', { bubbles: true }));
        }),
      ],
    }),
  });
  textarea.after(view.dom);
  textarea.hidden = true;
  view.dom.id = 'query-editor';

  return {
    view,
    // The text box was changed by the page: show it in the editor.
    setText(text) {
      if (text === view.state.doc.toString()) return;
      fromTextarea = true;
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text },
        selection: { anchor: text.length } });
      fromTextarea = false;
    },
    // Inserts at the cursor (or over the selection) and keeps the focus.
    insert(text) {
      view.dispatch(view.state.replaceSelection(text));
      view.focus();
    },
    focus() { view.focus(); },
    // A query that runs needs no more suggestions.
    closeCompletion() { closeCompletion(view); },
    // The server's refusal, marked on the part of the query it names when
    // it names one that occurs in the text, else on the whole query.
    showError(message) {
      const doc = view.state.doc.toString();
      let from = 0;
      let to = doc.length;
      const quoted = /"([^"]+)"|'([^']+)'|unsupported: ([\w@]+)/.exec(message || '');
      const word = quoted && (quoted[1] || quoted[2] || quoted[3]);
      const at = word ? doc.indexOf(word) : -1;
      if (at >= 0) { from = at; to = at + word.length; }
      view.dispatch(setDiagnostics(view.state, doc.length === 0 ? [] :
        [{ from, to: Math.max(to, from + 1 > doc.length ? doc.length : to), severity: 'error', message, source: 'server' }]));
    },
    clearError() { view.dispatch(setDiagnostics(view.state, [])); },
  };
}

window.vorlumeEditor = { create };
