/*
 * Holds two browser scripts as text and puts them into an HTML page, so that the page checks
 * itself once it has loaded. The head script fills lists and a counter on `window` while the page
 * loads; the body script later reads them, measures the layout and hands over one result object.
 * Both scripts share the names `__errs`, `__fails` and `__inflight`, so a rename has to be made in
 * both. The injection works with byte offsets into the unmodified page and therefore depends on
 * the order in which the two pieces go in.
 */
#include "tools/pagecheck_probe.h"

#include "util/ascii.h"

namespace tarnwick::pagecheck {
namespace {

// Set up before the page's own scripts: errors, failed element loads and the
// count of requests in flight. The page's own console.error still runs.
constexpr std::string_view kHeadProbe = R"JS(<script>(function(){var w=window,E=w.__errs=[],F=w.__fails=[];w.__inflight=0;
w.addEventListener('error',function(e){var t=e.target;if(t&&t!==w&&t.nodeType===1){if(t.src||t.href)F.push(t);return;}E.push(String(e.message||'error'));},true);
w.addEventListener('unhandledrejection',function(e){var r=e.reason;E.push('unhandled promise rejection: '+(r&&r.message?r.message:String(r)));});
var ce=console.error;console.error=function(){try{E.push(Array.prototype.map.call(arguments,function(a){try{return String(a);}catch(x){return'?';}}).join(' '));}catch(x){}return ce.apply(console,arguments);};
var f=w.fetch;if(f){w.fetch=function(){w.__inflight++;var p;try{p=f.apply(this,arguments);}catch(x){w.__inflight--;throw x;}var done=function(){w.__inflight--;};p.then(done,done);return p;};}
var X=w.XMLHttpRequest;if(X){var o=X.prototype.open;X.prototype.open=function(){var q=this;w.__inflight++;q.addEventListener('loadend',function(){w.__inflight--;});return o.apply(q,arguments);};}})();</script>)JS";

// Waits for the page to settle, runs the checks and reports the result.
constexpr std::string_view kBodyProbe = R"JS(<script>(function(){var w=window,d=document;
function vis(el){var s=getComputedStyle(el);if(s.display==='none'||s.visibility==='hidden'||!(parseFloat(s.opacity)>0.05))return false;var r=el.getBoundingClientRect();return r.width>0&&r.height>0;}
function desc(el){var t=el.tagName.toLowerCase();if(el.id)return t+'#'+el.id;var c=(el.getAttribute('class')||'').trim().split(/\s+/).filter(Boolean).slice(0,2);return c.length?t+'.'+c.join('.'):t;}
function opaque(bg){if(!bg||bg==='transparent')return false;var m=/^rgba?\(([^)]*)\)$/.exec(bg);if(!m)return true;var p=m[1].split(/[\s,\/]+/).filter(Boolean);return !(p.length>=4&&parseFloat(p[3])===0);}
function pageText(){if(!d.body)return'';var t=d.body.innerText||'';if(t.length>20000)t=Array.from(t).slice(0,20000).join('');return t;}
function checks(){var P=[],O=[],de=d.documentElement,W=de.clientWidth,b=d.body,i;
var sw=Math.max(de.scrollWidth,b?b.scrollWidth:0);
if(sw>W+1){var cs=[],all=b?b.getElementsByTagName('*'):[];for(i=0;i<all.length&&cs.length<4;i++){var el=all[i],r=el.getBoundingClientRect();if(!r.width)continue;var right=r.right+w.scrollX;if(right<=W+1)continue;if(getComputedStyle(el).position==='fixed')continue;var pa=el.parentElement;if(pa&&pa!==b&&pa.getBoundingClientRect().right+w.scrollX>W+1)continue;cs.push(desc(el)+' (right edge at '+Math.round(right)+'px, '+Math.round(r.width)+'px wide)');}
P.push('the page scrolls sideways: it is '+sw+'px wide on a '+W+'px screen. Overflow starts at: '+(cs.length?cs.join('; '):'unknown'));}else O.push('no sideways scrolling');
var lists=d.querySelectorAll('nav ul, nav ol');for(i=0;i<lists.length;i++){var li=null,k;for(k=0;k<lists[i].children.length;k++)if(lists[i].children[k].tagName==='LI'){li=lists[i].children[k];break;}
if(li&&vis(li)){var ls=getComputedStyle(li);if(ls.listStyleType!=='none'&&ls.display==='list-item'){P.push('the navigation list shows bullet points: give the nav <ul> list-style: none (and no default padding)');break;}}}
var nav=d.querySelector('header nav')||d.querySelector('nav');var links=nav?Array.prototype.filter.call(nav.querySelectorAll('a'),vis):[];
if(W>=1024&&links.length>=3){var g={};links.forEach(function(a){g[Math.round(a.getBoundingClientRect().top/8)]=1;});if(Object.keys(g).length===links.length)P.push('the navigation links are stacked one per line instead of in a row');else O.push('navigation in a row');}
var btn=null,bc=d.querySelectorAll('header [aria-expanded], nav [aria-expanded]');for(i=0;i<bc.length;i++)if(bc[i].tagName==='BUTTON'||bc[i].getAttribute('role')==='button'){btn=bc[i];break;}
var bv=!!btn&&vis(btn);
if(bv){var ds=btn.getElementsByTagName('*');for(i=0;i<ds.length;i++){var e=ds[i];if(!vis(e)||!opaque(getComputedStyle(e).backgroundColor))continue;var er=e.getBoundingClientRect();if(er.width<12||er.height<12)continue;var q=er.width/er.height;if(!(q>0.6&&q<1.6))continue;if(e.children.length||(e.textContent||'').trim())continue;
P.push('the menu button icon draws a solid block ('+Math.round(er.width)+'x'+Math.round(er.height)+'px '+desc(e)+'), not a recognisable icon');break;}}
var svgs=d.getElementsByTagName('svg');for(i=0;i<svgs.length;i++){if(vis(svgs[i])&&!svgs[i].querySelector('path,circle,rect,line,polyline,polygon,ellipse,use,text,image')){P.push('an svg icon draws nothing: '+desc(svgs[i]));break;}}
for(i=0;i<d.images.length;i++){var im=d.images[i];if(im.complete&&im.naturalWidth===0&&vis(im))P.push('an image does not load: '+(im.getAttribute('src')||desc(im)));}
var org=location.origin,seen=[];function add(u){if(u&&seen.indexOf(u)<0)seen.push(u);}
function own(u){return typeof u==='string'&&(u===org||u.indexOf(org+'/')===0);}
try{performance.getEntriesByType('resource').forEach(function(en){var st=en.responseStatus;if(own(en.name)&&typeof st==='number'&&(st>=400||st===0))add(en.name);});}catch(x){}
(w.__fails||[]).forEach(function(el){var u=el.src||el.href;if(!own(u))return;if(el.tagName==='LINK'&&el.sheet)return;add(u);});
seen.slice(0,5).forEach(function(u){var p=u.slice(org.length).replace(/^\/p\/[0-9a-f]+\//,'').replace(/[?#].*$/,'');try{p=decodeURI(p);}catch(x){}P.push('a file failed to load: '+p);});
var E=w.__errs||[];if(E.length)P.push((E.length>=2?'script errors: ':'script error: ')+E.slice(0,3).join(' | '));else O.push('no script errors');
if(W<768&&(nav||btn)){if(!links.length&&!bv)P.push('the navigation cannot be reached: its links are hidden and there is no visible menu button');
else if(bv){var tid=btn.getAttribute('aria-controls'),tg=(tid&&d.getElementById(tid))||btn.closest('header')||d;
btn.click();var a1=btn.getAttribute('aria-expanded');var shown=Array.prototype.some.call(tg.querySelectorAll('a'),vis);
if(a1!=='true')P.push('the menu button does not set aria-expanded="true" when clicked');if(!shown)P.push('clicking the menu button shows no navigation links');
btn.click();var a2=btn.getAttribute('aria-expanded');if(a2!=='false')P.push('clicking the menu button again does not close it (aria-expanded stays "'+a2+'")');
if(a1==='true'&&shown)O.push('mobile menu opens and closes');}}
return {w:w.innerWidth,problems:P,ok:O,text:pageText()};}
function parentReport(){try{if(w.parent&&w.parent!==w&&typeof w.parent.__report==='function')return w.parent.__report;}catch(x){}return null;}
function report(res){var pr=parentReport();if(pr){pr(res);return;}var s=d.createElement('script');s.type='application/json';s.id='__probe';
s.textContent=JSON.stringify(res).replace(/</g,'\\u003c').replace(/>/g,'\\u003e').replace(/&/g,'\\u0026');(d.body||de()).appendChild(s);}
function de(){return d.documentElement;}
function run(){var res;try{res=checks();}catch(err){var pr=parentReport();if(pr)pr({w:w.innerWidth,problems:['the page check itself failed: '+err],ok:[],text:''});return;}report(res);}
function start(){setTimeout(function(){var quiet=0,t0=Date.now();(function poll(){if(w.__inflight>0)quiet=0;else quiet+=100;if(quiet>=300||Date.now()-t0>=6000){run();return;}setTimeout(poll,100);})();},900);}
if(d.readyState==='loading')d.addEventListener('DOMContentLoaded',start);else start();})();</script>)JS";

}  // namespace

// The error listener is registered for the capture phase, because the failed load of an image,
// script or stylesheet does not bubble up to the window. The fetch wrapper raises the count before
// the call and lowers it on success, rejection or a synchronous throw, and the caller still gets
// the original promise. An XMLHttpRequest counts from open() until its loadend event. A count that
// stays above zero holds the body script back until its time limit.
std::string_view head_probe_script() { return kHeadProbe; }
// The settle loop polls every 100 ms and adds 100 to a quiet counter, which a poll with a request
// in flight resets to 0; the third quiet poll in a row starts the checks. Below 768 px a visible
// menu button is clicked twice, to open and to close, and the page text is read after that.
// Looking up the parent's `__report` sits in a try block, since a parent of another origin throws
// on access; the result then goes into the page itself.
std::string_view body_probe_script() { return kBodyProbe; }

// In "<head></head><body></body>" the last "</body>" lies at 19 and the head position is 6. The
// body script goes in at 19 first, so 6 is still correct when the head script follows.
std::string inject_probe(std::string_view html) {
  // The lowered copy is for searching, while the output keeps the page's own case. Offsets found
  // in one are used in the other, so lowering must not change the length.
  const std::string lower = util::ascii_lower(html);
  std::string out(html);
  // The body script first: inserting it never moves the head position,
  // which lies before it (or is the start of the page).
  if (const auto body = lower.rfind("</body>"); body != std::string::npos) {
    // The last closing tag is the one to use, since the same text may occur earlier, for example
    // inside a string of a page script.
    out.insert(body, kBodyProbe);
  } else {
    out.append(kBodyProbe);
  }
  // Zero stays in force when the page has no head tag, or when no ">" follows it.
  std::size_t head_at = 0;
  if (const auto head = lower.find("<head"); head != std::string::npos) {
    if (const auto gt = lower.find('>', head); gt != std::string::npos) head_at = gt + 1;
  }
  // A head tag behind the last "</body>" (a broken page) would sit after the
  // inserted body script: shift by its length then.
  if (const auto body = lower.rfind("</body>"); body != std::string::npos && head_at > body) {
    // In "</body><head>" the closing tag is at 0 and the head position at 13, which becomes 13
    // plus the script's length. With equal positions, as in "<head></body>" (both 6), nothing is
    // shifted and the head script lands in front of the body script.
    head_at += kBodyProbe.size();
  }
  // The head script has to come before the scripts inside the head, because its wrappers see only
  // the requests that are made after it has run.
  out.insert(head_at, kHeadProbe);
  return out;
}

}  // namespace tarnwick::pagecheck
